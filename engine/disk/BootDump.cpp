// Boot-sector dump to the debug log: a diagnostic aid, nothing reads it back.
#include "engine/disk/BootDump.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"

namespace {
// Writes a partition's boot sector to the debug log as numbered, labelled lines. DumpBootSector
// picks the partition, reads the sector and sends it by kind to DumpBpb or, for ext2 and ext3, to
// DumpLilo and DumpExtSuper. These decode values at fixed offsets with the little-endian readers
// and mostly pass them to Field, which formats and logs one line. Values are shown as stored,
// without being validated. FormatLiloAddress hands out shared static buffers, which limits how
// many of its results can be held at once.
constexpr u32 kLevel = 2;
constexpr u32 kLabelWidth = 28;
constexpr const char* kRule =
    "========================================================================\r\n";

u16 U16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 U32(const u8* p) {
  // Assembling from bytes works at any alignment: 78 56 34 12 gives 0x12345678. The top byte is
  // widened to u32 first because shifting a promoted int by 24 could reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
}
u64 U64(const u8* p) { return U32(p) | (static_cast<u64>(U32(p + 4)) << 32); }

// One field line: "N. Label:" padded to 28 characters, then the value.
void Field(u32 number, const char* label, const char* format, ...) {
  char head[64];
  std::snprintf(head, sizeof head, "%u. %s:", number, label);
  char value[256];
  va_list args;
  va_start(args, format);
  // A value longer than 255 characters is cut here. With at most 63 characters of head and the
  // line end, the whole is 320 characters at most and fits line[352].
  std::vsnprintf(value, sizeof value, format, args);
  va_end(args);
  char line[352];
  std::snprintf(line, sizeof line, "%-*s%s\r\n", static_cast<int>(kLabelWidth), head, value);
  // The finished line goes through %s, so a percent sign in a disk label is not taken as a format.
  DbgLog(kLevel, "%s", line);
}

void Number(u32 number, const char* label, u32 value) {
  Field(number, label, "%u  (0x%X)", value, value);
}

void Number64(u32 number, const char* label, u64 value) {
  Field(number, label, "%llu  (0x%llX)", static_cast<unsigned long long>(value),
        static_cast<unsigned long long>(value));
}

std::string Hex(const u8* p, u32 count) {
  std::string out;
  char b[4];
  for (u32 i = 0; i < count; ++i) {
    std::snprintf(b, sizeof b, "%02X ", p[i]);
    out += b;
  }
  // Each byte adds a space after it, so the last one is removed: EB 3C 90. The test covers a count
  // of zero, where pop_back on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// Printable characters only (bytes of 0x80 and above too when highOk).
std::string Text(const u8* p, u32 count, bool highOk) {
  std::string out;
  for (u32 i = 0; i < count; ++i)
    if ((p[i] >= 0x20 && p[i] < 0x7F) || (highOk && p[i] >= 0x80))
      out.push_back(static_cast<char>(p[i]));
  return out;
}

std::string Bounded(const u8* p, u32 count) {
  // A name that fills its field has no closing zero, so the scan ends at count as well as at the
  // first zero.
  u32 n = 0;
  while (n < count && p[n]) ++n;
  return Text(p, n, true);
}

std::string Uuid(const u8* p) {
  char b[48];
  // Four little-endian words, so the bytes of each group appear reversed: 01 02 03 04 prints as
  // 04030201.
  std::snprintf(b, sizeof b, "0x%08X`%08X`%08X`%08X", U32(p), U32(p + 4), U32(p + 8),
                U32(p + 12));
  return b;
}

void DumpLilo(const u8* s) {
  bool longForm = std::memcmp(s + 6, "LILO", 4) == 0;
  // The signature sits at byte 2 or, in the long form, at byte 6; d moves the later offsets by
  // that difference. The stage is thus read at 6 or at 10.
  u32 d = longForm ? 4 : 0;
  Field(1, "Jump", "%s", Hex(s, longForm ? 6 : 3).c_str());
  DbgLog(kLevel, "%s", "2. Signature:               LILO\r\n");
  Number(3, "Stage", U16(s + 6 + d));
  Number(4, "Version", U16(s + 8 + d));
  Number(5, "Timeout", U16(s + 10 + d));
  Number(6, "Delay", U16(s + 12 + d));
  Number(7, "Port", s[14 + d]);
  Number(8, "Serial Parameters", s[15 + d]);
  Number(9, "Time Stamp", U32(s + 16 + d));
  // Three addresses in one statement rely on FormatLiloAddress rotating through its buffers; with
  // a single buffer they could overwrite one another.
  DbgLog(kLevel, "10. Image descriptor tables:@ %s\r\n",
         (std::string(FormatLiloAddress(s + 20 + d)) + " " + FormatLiloAddress(s + 25 + d) + " " +
          FormatLiloAddress(s + 30 + d))
             .c_str());
  Number(11, "Prompt?", s[35 + d]);
  Number(12, "Message length", U16(s + 36 + d));
  Field(13, "Message table", "@ %s", FormatLiloAddress(s + 38 + d));
  Field(14, "Keyboard table", "@ %s", FormatLiloAddress(s + 43 + d));
  Field(15, "Secondary loader", "@ %s", FormatLiloAddress(s + 48 + d));
  // Further sector addresses until an empty one; never past the sector's end.
  u32 n = 16;
  // Addresses are 5 bytes apart, and a zero first byte ends the list. The cap of 51 is reached
  // before the sector bound: from byte 53 the last one starts at 53 + 50 x 5 = 303.
  for (u32 at = 53 + d, k = 0; k < 51 && at + 5 <= 510 && s[at] != 0; at += 5, ++k, ++n)
    Field(n, "Secondary loader", "@ %s", FormatLiloAddress(s + at));
}

void DumpExtSuper(const u8* b) {
  DbgLog(kLevel, "%s", " Ext-2/3 file system super block:\r\n");
  u32 n = 1;
  Number(n++, "Inodes count", U32(b + 0));
  Number(n++, "Blocks count", U32(b + 4));
  Number(n++, "Reserved blocks count", U32(b + 8));
  Number(n++, "Free blocks count", U32(b + 12));
  Number(n++, "Free inodes count", U32(b + 16));
  Number(n++, "First data block", U32(b + 20));
  u32 logBlock = U32(b + 24), logFrag = U32(b + 28);
  // A stored 2 gives 1024 << 2 = 4096 bytes. 1024 << 21 is 2^31, the largest result that fits 32
  // bits, so a bigger exponent shows 0 bytes.
  Field(n++, "Log2 of block size in k", "%u  (%u bytes)", logBlock,
        logBlock < 22 ? 1024u << logBlock : 0u);
  Field(n++, "Log2 of frag. size in k", "%u  (%u bytes)", logFrag,
        logFrag < 22 ? 1024u << logFrag : 0u);
  Number(n++, "Blocks/group", U32(b + 32));
  Number(n++, "Fragments/group", U32(b + 36));
  Number(n++, "Inodes/group", U32(b + 40));
  Number(n++, "Mount time", U32(b + 44));
  Number(n++, "Last write time", U32(b + 48));
  Number(n++, "Mount count", U16(b + 52));
  Number(n++, "Max. mount count", U16(b + 54));
  Number(n++, "Magic number", U16(b + 56));
  Number(n++, "State", U16(b + 58));
  Number(n++, "Error behavior", U16(b + 60));
  Number(n++, "Minor revision level", U16(b + 62));
  Number(n++, "Last check time", U32(b + 64));
  Number(n++, "Max. time bet. checks", U32(b + 68));
  Number(n++, "Creator oper. system", U32(b + 72));
  u32 major = U32(b + 76);
  Number(n++, "Major revision level", major);
  Number(n++, "Reserved block def. UID", U16(b + 80));
  Number(n++, "Reserved block def. GID", U16(b + 82));
  // Revision 0 superblocks do not define the fields that follow, so the dump ends here.
  if (major == 0) return;
  Number(n++, "First non-res. inode", U32(b + 84));
  Number(n++, "Inode structure size", U16(b + 88));
  Number(n++, "Block group number", U16(b + 90));
  Number(n++, "Compatible features", U32(b + 92));
  Number(n++, "Incompatible features", U32(b + 96));
  Number(n++, "RO compatible. features", U32(b + 100));
  Field(n++, "Volume UUID", "%s", Uuid(b + 104).c_str());
  Field(n++, "Volume name", "%.16s", Bounded(b + 120, 16).c_str());
  Field(n++, "Last mount point", "%.64s", Bounded(b + 136, 64).c_str());
  Number(n++, "Algorithm usage bitmap", U32(b + 200));
  Number(n++, "Preallocate file blocks", b[204]);
  Number(n++, "Preallocate dir. blocks", b[205]);
  Number(n++, "Padding", U16(b + 206));
  Field(n++, "Journal UUID", "%s", Uuid(b + 208).c_str());
  Number(n++, "Journal inode", U32(b + 224));
  Number(n++, "Journal device no.", U32(b + 228));
  Number(n++, "First inode to delete", U32(b + 232));
}

// The FAT and HPFS tail of the BPB: drive id to the file-system type.
void DumpFatTail(const u8* s, u32 n, u32 at) {
  // The caller supplies the next field number and the offset of the drive id. The tail takes 26
  // bytes, 36 to 61 for the call in DumpBpb, while the boot signature stays at 510 whatever the
  // offset.
  Number(n++, "Drive ID", s[at]);
  u8 dirty = s[at + 1];
  Field(n++, "Dirty Flag", "%u  (0x%02X)%s%s", dirty, dirty, (dirty & 1) ? "  BS_FAT_DIRTY" : "",
        (dirty & 2) ? "  BS_SURCACE_SCAN" : "");
  u8 sig = s[at + 2];
  Field(n++, "Extended Boot Sig", "%u  (0x%02X)%s", sig, sig,
        sig == 0x29 ? "  BS_FAT" : sig == 0x28 ? "  BS_HPFS" : "");
  Field(n++, "Serial Number", "%08X", U32(s + at + 3));
  Field(n++, "Volume Name", "%s", Text(s + at + 7, 11, true).c_str());
  Field(n++, "File System Type", "%s", Text(s + at + 18, 8, false).c_str());
  Field(n, "Boot Signature", "0x%04X", U16(s + 510));
}

void DumpBpb(const u8* s, u8 kind) {
  // Bytes 0 to 35 are laid out alike for the kinds handled here and become fields 1 to 14; the
  // layout after them depends on the kind.
  Field(1, "Jump", "%s", Hex(s, 3).c_str());
  Field(2, "OEM Name", "%s", Text(s + 3, 8, false).c_str());
  Number(3, "Bytes Per Sector", U16(s + 11));
  Number(4, "Sectors Per Cluster", s[13]);
  Number(5, "Reserved Sectors", U16(s + 14));
  Number(6, "Number of FAT's", s[16]);
  // FAT32 does not use the 16-bit root entry count and sector total; its total is the 32-bit field
  // at byte 32.
  if (kind == PK_FAT32) {
    Number(7, "Reserved", U16(s + 17));
    Number(8, "Reserved", U16(s + 19));
  } else {
    Number(7, "Root Dir Entries", U16(s + 17));
    Number(8, "Total Sectors", U16(s + 19));
  }
  Field(9, "Media Descriptor", "0x%02X", s[21]);
  Number(10, "Sectors Per FAT", U16(s + 22));
  Number(11, "Sectors Per Track", U16(s + 24));
  Number(12, "Number of Heads", U16(s + 26));
  Number(13, "Hidden Sectors", U32(s + 28));
  Number(14, "Big Total Sectors", U32(s + 32));
  if (kind == PK_NTFS) {
    Field(15, "Unused", "%s", Hex(s + 36, 4).c_str());
    Number64(16, "Total NTFS Sectors", U64(s + 40));
    Number64(17, "MFT Start Cluster", U64(s + 48));
    Number64(18, "MFT Mirror Start Clust", U64(s + 56));
    // Negative: the size is 2^-n bytes.
    Field(19, "Clusters per FRS", "%d  (0x%02X)", static_cast<s8>(s[64]), s[64]);
    // Same signed coding: 0xF4 is -12, so 4096 bytes.
    Field(20, "Size per Index Buffer", "%d  (0x%02X)", static_cast<s8>(s[68]), s[68]);
    Field(21, "Serial Number", "%llu  (0x%016llX)", static_cast<unsigned long long>(U64(s + 72)),
          static_cast<unsigned long long>(U64(s + 72)));
    Field(22, "Checksum", "0x%08X", U32(s + 80));
    Field(23, "Boot Signature", "0x%04X", U16(s + 510));
  } else if (kind == PK_FAT32) {
    Number(15, "Big Sectors Per FAT", U32(s + 36));
    u16 flags = U16(s + 40);
    // The low four bits hold the active FAT's number, so FAT 0 shows no word for it. 0x0081 prints
    // both ACTIVE_FAT and NOMIRROR.
    Field(16, "Extended Flags", "0x%04X%s%s%s", flags, (flags & 0xF) ? "  ACTIVE_FAT" : "",
          (flags & 0x70) ? "  RESERVED" : "", (flags & 0x80) ? "  NOMIRROR" : "");
    Field(17, "FS Version", "0x%04X", U16(s + 42));
    Number(18, "First Cluster of Root", U32(s + 44));
    Number(19, "FS Info Sector", U16(s + 48));
    Number(20, "Backup Boot Sector", U16(s + 50));
    // The label is padded by hand to the 28 columns that Field uses.
    std::string reserved = "21. Reserved:               0x";
    char b[4];
    for (u32 i = 0; i < 12; ++i) {
      std::snprintf(b, sizeof b, "%02X ", s[52 + i]);
      reserved += b;
    }
    DbgLog(kLevel, "%s\r\n", reserved.c_str());
    // The same tail as in DumpFatTail, 28 bytes further on, because FAT32 has its own fields at 36
    // to 63.
    Number(22, "Drive ID", s[64]);
    Number(23, "Reserved for NT", s[65]);
    u8 sig = s[66];
    Field(24, "Extended Boot Sig", "%u  (0x%02X)%s", sig, sig, sig == 0x29 ? "  BS_FAT" : "");
    Field(25, "Serial Number", "%08X", U32(s + 67));
    Field(26, "Volume Name", "%s", Text(s + 71, 11, true).c_str());
    Field(27, "File System Type", "%s", Text(s + 82, 8, false).c_str());
    Field(28, "Boot Signature", "0x%04X", U16(s + 510));
  } else {
    // Reached for FAT and HPFS: DumpBootSector turns away kinds without a text and handles ext2
    // and ext3 itself.
    DumpFatTail(s, 15, 36);
  }
}

// Doubles as the list of supported kinds: null makes DumpBootSector return before it reads
// anything. A kind added here also needs its own branch, or DumpBpb prints it with the FAT tail.
const char* KindText(u8 kind) {
  switch (kind) {
    case PK_FAT: return "FAT\r\n";
    case PK_NTFS: return "NTFS\r\n";
    case PK_HPFS: return "HPFS\r\n";
    case PK_EXT2: return "Ext-2\r\n";
    case PK_FAT32: return "FAT32\r\n";
    case PK_EXT3: return "Ext-3\r\n";
    default: return nullptr;
  }
}
}  // namespace

// Decodes a 5-byte address; bit 0x40 of byte 2 selects the linear form. Bytes 10 20 C0 03 01 give
// device 0x80, sector 0x00032010, count 1. Without the bit, 41 05 80 02 01 gives cylinder (1 << 8)
// | 5 = 261, head 2, sector 1. The text belongs to a static buffer, and the fourth call after this
// one overwrites it.
const char* FormatLiloAddress(const u8* b) {
  static char texts[4][32];
  static u32 next = 0;
  char* out = texts[next];
  next = (next + 1) % 4;
  if (b[2] & 0x40)
    std::snprintf(out, 32, "0x%02X/0x%08X/#%u", b[2] & ~0x40u,
                  (static_cast<u32>(b[3]) << 16) | (static_cast<u32>(b[1]) << 8) | b[0], b[4]);
  else
    std::snprintf(out, 32, "0x%02X/(%u,%u,%u)/#%u)", b[2], ((b[0] >> 6) << 8) | b[1], b[3],
                  b[0] & 0x3F, b[4]);
  return out;
}

ZKSTATUS DumpBootSector(PART_INFO* pi) {
  if (!pi) {
    // A null partition means the first active one on the first disk flagged DI_BIOS_BOOT; when
    // either is not found the call ends with ZK_UNKNOWN_FS.
    DISK_INFO* di = g_DiskList;
    while (di && !(di->Flags & DI_BIOS_BOOT)) di = di->Next;
    if (!di) {
      DbgPrintf("\nReadBootSect error locating Drive 80h.");
      return ZK_UNKNOWN_FS;
    }
    pi = di->FirstPi;
    while (pi && !(pi->Flags & PI_ACTIVE)) pi = pi->Next;
    if (!pi) {
      DbgPrintf("\nReadBootSect error locating the active partition.");
      return ZK_UNKNOWN_FS;
    }
  }
  const char* kindText = KindText(pi->Kind);
  if (!kindText || !pi->Disk) return ZK_UNKNOWN_FS;
  u8 sector[512];
  // Reading comes before the first log line, so a failed read leaves no headed but empty dump
  // behind.
  ZKSTATUS rc = ReadBootSect(pi, sector);
  if (rc != ZK_OK) return rc;

  DbgLog(kLevel, "%s", "\r\n");
  DbgLog(kLevel, "%s", kRule);
  DbgLog(kLevel, "Boot Sector for drive %c: Drive %lu, Starting Sector: %lu, Type: ",
         pi->DriveLetter, static_cast<u32>(pi->Disk->DiskNumber) + 1, pi->StartSect);
  DbgLog(kLevel, "%s", kindText);
  DbgLog(kLevel, "%s", kRule);
  if (pi->Kind == PK_EXT2 || pi->Kind == PK_EXT3) {
    // The same two positions that DumpLilo tells apart; without a signature at either, the boot
    // sector is passed over and just the superblock is shown.
    if (std::memcmp(sector + 2, "LILO", 4) == 0 || std::memcmp(sector + 6, "LILO", 4) == 0)
      DumpLilo(sector);
    u8 super[512];
    // The superblock starts at byte 1024, two 512-byte sectors in. The sum is checked in 64 bits
    // because a start of 0xFFFFFFFE would wrap to sector 0. If the read fails, the superblock is
    // left out and the call still returns ZK_OK.
    if (static_cast<u64>(pi->StartSect) + 2 <= 0xFFFFFFFFull &&
        phyRead(pi->Disk, pi->StartSect + 2, super, 1) == ZK_OK)
      DumpExtSuper(super);
  } else {
    DumpBpb(sector, pi->Kind);
  }
  DbgLog(kLevel, "%s", "\r\n");
  return ZK_OK;
}
