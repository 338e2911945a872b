// Partition kinds from the type byte, boot sector, superblock and swap signature;
// the NetWare part of a record.
#include "engine/disk/PartKind.h"

#include <cstring>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Options.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "fs/netware/NetWareServices.h"
#include "fs/ntfs/NtfsServices.h"

namespace {

// Fills a partition record's kind, label, serial number and sizes from its type byte and the
// sectors of the partition. KindFromType gives a first kind from the type byte alone; the Apply
// operations then replace it where the sector content says more and leave it where they recognise
// nothing, so the kind must be set before they run. NetWare records take another path, which does
// its own reads and builds a volume list that has to be freed. Multi-byte fields are put together
// byte by byte as little-endian values, so field offsets need no alignment.
u16 GetU16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 GetU32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

void TrimTrailingBlanks(char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

void MakeUnformatted(PART_INFO* pi) {
  pi->Kind = PK_UNFORMATTED;
  pi->UsedSects = 0;
  pi->FreeSects = pi->NumSects;
}

// Converts into the record's label; without code-page tables the text is taken
// byte for byte (UTF-16: ASCII only) so that a label never holds stale bytes.
void ConvertLabel(PART_INFO* pi, u32 sourceKind, const void* source, u32 destSize) {
  std::memset(pi->Label, 0, sizeof(pi->Label));
  // Conversion is tried only when the tables of both kinds are present. A failed attempt may leave
  // part of its output behind, which is why the label is cleared again before the plain copy.
  if (CpHasKind(sourceKind) && CpHasKind(g_CallerStringKind) &&
      CpConvertString(g_CallerStringKind, pi->Label, sourceKind, source, destSize))
    return;
  std::memset(pi->Label, 0, sizeof(pi->Label));
  if (sourceKind == CP_KIND_UTF16) {
    // The bound stops one short of destSize, so the zero fill above supplies the terminator.
    // destSize must not exceed the label's 257 bytes.
    const u16* w = static_cast<const u16*>(source);
    for (u32 i = 0; i + 1 < destSize && w[i]; ++i)
      pi->Label[i] = w[i] < 0x80 ? static_cast<char>(w[i]) : '?';
  } else {
    const char* s = static_cast<const char*>(source);
    for (u32 i = 0; i + 1 < destSize && s[i]; ++i) pi->Label[i] = s[i];
  }
}

// The NTFS label through the NTFS file system; an unreadable label is empty.
ZKSTATUS ReadNtfsLabel(PART_INFO* pi) {
  // Room for 257 UTF-16 units; the last one, index 256, is forced to zero below so that the text
  // ends inside the buffer.
  constexpr u32 kLabelBytes = 514;
  u16* text = nullptr;
  if (zkGetMemory(kLabelBytes, &text) != ZK_OK) return ZK_NO_MEMORY;
  std::memset(text, 0, kLabelBytes);
  if (ntfsGetVolumeLabel(pi, text, kLabelBytes) == ZK_OK) {
    text[kLabelBytes / 2 - 1] = 0;
    ConvertLabel(pi, CP_KIND_UTF16, text, PI_LABEL_SIZE);
    TrimTrailingBlanks(pi->Label);
  } else {
    pi->Label[0] = '\0';
  }
  (void)zkFreeMemory(&text);  // a free: nothing to report
  return ZK_OK;
}

}  // namespace

u8 KindFromType(u8 type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0E: case 0x11: case 0x12:
    case 0x14: case 0x16: case 0x1E: case 0xDE:
      return PK_FAT;
    case 0x02: case 0x03: case 0xFF:
      return PK_XENIX;
    case 0x05: case 0x0F: case 0x85:
      return PK_EXTENDED;
    // Only a first answer: ApplyBootSector changes it to PK_NTFS or PK_FAT when the boot sector
    // says so.
    case 0x07: case 0x17:
      return PK_HPFS;
    case 0x0A:
      return PK_BOOT_MANAGER;
    case 0x80: case 0x81: case 0x83:
      return PK_LINUX;
    case 0x3D: case 0x51: case 0x64: case 0x65:
      return PK_NETWARE;
    case 0x3C:
      return PK_RECOVERY;
    case 0x0B: case 0x0C: case 0x1B: case 0x1C:
      return PK_FAT32;
    case 0x42:
      return PK_DYNAMIC;
    default:
      return PK_OTHER;
  }
}

void SetFatLabel(PART_INFO* pi, const u8* label11) {
  char raw[12];
  std::memcpy(raw, label11, 11);
  raw[11] = '\0';
  size_t n = 11;
  while (n > 0 && raw[n - 1] == ' ') --n;
  // The trimmed length serves this comparison alone. The blanks stay in raw, so "DATA" is passed
  // on with its seven padding blanks.
  if (n == 7 && std::memcmp(raw, "NO NAME", 7) == 0) raw[0] = '\0';
  ConvertLabel(pi, CP_KIND_DOS, raw, 12);
}

// A missing signature is a result, not an error: the record becomes unformatted, with all its
// sectors free, and ZK_OK is returned. The only failure passed on comes from reading the NTFS
// label.
ZKSTATUS ApplyBootSector(PART_INFO* pi, const u8* b) {
  if (GetU16(b + 510) != 0xAA55) {
    MakeUnformatted(pi);
    return ZK_OK;
  }
  if (pi->Type == 0x12) {
    const bool eisa = std::memcmp(b + 39, "EISA", 4) == 0;
    // Once a record is flagged as this utility, its sector must still carry "EISA"; without it the
    // partition counts as unformatted.
    if ((pi->MemberFlags & PIM_COMPAQ_UTILITY) && !eisa) {
      MakeUnformatted(pi);
      return ZK_OK;
    }
    if (eisa) pi->MemberFlags |= PIM_COMPAQ_UTILITY;
    if (std::memcmp(b + 43, "HP_UTILITY", 10) == 0) pi->MemberFlags |= PIM_HP_UTILITY;
  }

  // NTFS keeps both older sector counts, at bytes 19 and 32, at zero and has its own count at byte
  // 40, so the name alone is not enough.
  if (std::memcmp(b + 3, "NTFS    ", 8) == 0 && GetU16(b + 19) == 0 && GetU32(b + 32) == 0) {
    pi->Kind = PK_NTFS;
    pi->Serial = GetU32(b + 72);
    pi->VolumeSects = GetU32(b + 40);
    // A set member skips the label read and keeps the label it had.
    if (!(pi->MemberFlags & PIM_SET_MEMBER)) {
      const ZKSTATUS rc = ReadNtfsLabel(pi);
      if (rc != ZK_OK) return rc;
    }
  } else if (IsFat32Type(pi->Type)) {
    // The 16-bit count wins unless it is zero: 2880 at byte 19 gives 2880, while 0 there takes the
    // 32-bit count at byte 32.
    pi->VolumeSects = GetU16(b + 19) ? GetU16(b + 19) : GetU32(b + 32);
    SetFatLabel(pi, b + 71);
    pi->Serial = GetU32(b + 67);
  } else if (b[38] == 0x29 || b[38] == 0x28) {
    // The text only corrects the kind. With any other text the kind from the type byte stays, and
    // the label and serial are still taken.
    if (std::memcmp(b + 54, "FAT", 3) == 0) {
      if (pi->Kind != PK_FAT) pi->Kind = PK_FAT;
    } else if (std::memcmp(b + 54, "HPFS", 4) == 0) {
      if (pi->Kind != PK_HPFS) pi->Kind = PK_HPFS;
    }
    pi->VolumeSects = GetU16(b + 19) ? GetU16(b + 19) : GetU32(b + 32);
    SetFatLabel(pi, b + 43);
    pi->Serial = GetU32(b + 39);
  }

  // Tests the kind as corrected above; other kinds keep the sector size they had.
  if (pi->Kind == PK_FAT || pi->Kind == PK_NTFS || pi->Kind == PK_FAT32) {
    const u16 bytes = GetU16(b + 11);
    // Sectors smaller than the engine's own are refused: the file system does not
    // mount (its boot sector is refused) and the record keeps whole sectors.
    if (bytes < 512) {
      DbgPrintf("ApplyBootSector: %u bytes per sector refused\n", bytes);
      pi->BytesPerSect = 512;
      pi->SectUnits = 0;
      return ZK_OK;
    }
    pi->BytesPerSect = bytes;
    // For example, 4096 bytes give 8 units, while 520 is no multiple of 512 and gives 0.
    pi->SectUnits = bytes % 512 == 0 ? static_cast<u16>(bytes / 512) : 0;
  }
  return ZK_OK;
}

u32 IsExt3SuperBlock(const void* superBlock) {
  if (!superBlock) return 0;
  const u8* s = static_cast<const u8*>(superBlock);
  // Bit 0x4 is the journal. The limits on the other words admit only a known set of features:
  // compat 0x4 to 0x7 passes, 0xC does not.
  const u32 compat = GetU32(s + 92);
  return GetU16(s + 56) == 0xEF53 && (compat & 0x4) && compat < 8 && GetU32(s + 76) < 2 &&
         (GetU32(s + 96) & ~0xEu) == 0 && GetU32(s + 100) < 4;
}

void ApplySuperBlock(PART_INFO* pi, const u8* s) {
  const u16 magic = GetU16(s + 56);
  if (magic == 0xEF53) {
    // A journal makes it ext3 whatever else it carries: a volume with features the
    // engine refuses is still shown as what it is, and refused when it is used.
    if (IsExt3SuperBlock(s) || (GetU32(s + 92) & 0x4)) {
      pi->Kind = PK_EXT3;
      DbgPrintf("CheckSuperBlock: ext3 fs\n");
    } else {
      pi->Kind = PK_EXT2;
      DbgPrintf("CheckSuperBlock: ext2 fs\n");
    }
    return;
  }
  if (magic == 0xEF51) {
    DbgPrintf("CheckSuperBlock: Ext2 FS (pre 02b)\n");
    return;
  }
  if (magic == 0x137D) {
    DbgPrintf("CheckSuperBlock: Ext FS\n");
    return;
  }
  // Minix keeps its magic at byte 16. These matches, like the two older ext ones above, are only
  // logged and leave the kind unchanged.
  switch (GetU16(s + 16)) {
    case 0x137F:
      DbgPrintf("CheckSuperBlock: orig Minix FS\n");
      break;
    case 0x138F:
      DbgPrintf("CheckSuperBlock: Minix (30) FS\n");
      break;
    case 0x2468:
      DbgPrintf("CheckSuperBlock: Minix V2 FS\n");
      break;
    default:
      break;
  }
}

void ApplySwapSignature(PART_INFO* pi, const u8* sector7) {
  // Byte 502 of sector 7 is byte 4086 of the partition, the last ten bytes of its first 4096. The
  // label is overwritten even when no signature matches.
  std::memcpy(pi->Label, sector7 + 502, 10);
  pi->Label[10] = '\0';
  if (std::memcmp(pi->Label, "SWAP-SPACE", 10) == 0 ||
      std::memcmp(pi->Label, "SWAPSPACE2", 10) == 0)
    pi->Kind = PK_LINUX_SWAP;
}

ZKSTATUS ReadNetWareVolumeInfo(PART_INFO* pi) {
  if (!pi) return ZK_BAD_PARAMETER;
  if (pi->Kind != PK_NETWARE || !g_EngineOptions || !g_EngineOptions->Test(ZK_OPTION_NETWARE)) {
    pi->NetWareDataOffset = 0;
    pi->NetWareVolumes = nullptr;
    return ZK_OK;
  }
  std::memset(pi->Label, 0, sizeof(pi->Label));
  std::strcpy(pi->Label, "NETWARE");

  u8 hotfix[44] = {};
  // A failed read counts as an all-zero header, whose zero data offset selects the
  // partition-header path below.
  if (ReadHotfixHeader(pi, hotfix) != ZK_OK) std::memset(hotfix, 0, sizeof(hotfix));
  pi->NetWareDataOffset = GetU32(hotfix + 24);
  pi->Serial = pi->NetWareDataOffset ? GetU32(hotfix + 8) : 0;

  if (pi->NetWareDataOffset) {
    u8 mirror[96] = {};
    if (ReadMirrorInfo(pi, mirror) != ZK_OK) {
      pi->MemberFlags &= ~(PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2);
      pi->Serial = 0;
    } else {
      pi->Serial = GetU32(mirror + 8);
      // The group's own identifier is compared with the first entry: identifier 7 with entries 7
      // and 9 sets PIM_NW_MIRROR_2, with entries 9 and 7 PIM_NW_MIRROR_1.
      if (pi->Serial == GetU32(mirror + 32)) {
        pi->MemberFlags &= ~PIM_NW_MIRROR_1;
        if (GetU32(mirror + 36)) pi->MemberFlags |= PIM_NW_MIRROR_2;
      } else {
        pi->MemberFlags &= ~PIM_NW_MIRROR_2;
        pi->MemberFlags |= PIM_NW_MIRROR_1;
      }
    }
  } else {
    pi->MemberFlags &= ~(PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2);
    u8 header[128] = {};
    const ZKSTATUS rc = NetWareReadPartitionHeader(pi, header);
    // Unlike a failed hotfix or mirror read, this failure ends the call, before the volume list is
    // loaded.
    if (rc != ZK_OK) return rc;
    if (GetU32(header + 20)) {
      pi->NetWareDataOffset = 32;
      pi->Serial = GetU32(header + 24);
    } else {
      pi->NetWareDataOffset = 0;
      pi->Serial = 0;
    }
  }

  VOLUME_SEGMENT* segments = nullptr;
  // Segments that can't be loaded leave an empty list, and the call still succeeds.
  if (LoadVolumeSegments(pi, &segments) != ZK_OK) segments = nullptr;
  pi->NetWareVolumes = segments;
  return ZK_OK;
}

void FreeNetWareVolumeInfo(PART_INFO* pi) {
  if (!pi) return;
  // The offset and list are both reset, so a second call finds nothing to free.
  pi->NetWareDataOffset = 0;
  // The record is packed: free through an aligned copy of the list pointer.
  VOLUME_SEGMENT* list = pi->NetWareVolumes;
  if (list) FreeVolumeSegments(&list);
  pi->NetWareVolumes = nullptr;
}
