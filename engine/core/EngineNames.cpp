// Partition naming: display names, file-system kind names and type labels.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtCheck.h"
#include "engine/core/MessageIds.h"

namespace {

// Turns a partition's kind and type byte into text. For a label, a bad partition comes first, then
// the file-system kinds that name themselves, then a table searched by type byte, and last a hex
// text for unlisted types. Names are built-in English or, on request, message texts, and labels
// are cut to one fixed size. Labels and display names are returned in static buffers, so a caller
// must copy a text before asking for the next and must not share these calls between threads.
constexpr u32 kTypeLabelSize = 50;

// One type byte and its texts. A row has either a name or, as for 0x42, a message that stands in
// for it.
struct TypeRow {
  u8 type;
  const char* name;    // null: the message alone names it
  const char* hidden;  // hidden form, or null
  u32 message;         // 0 none; for rows with a hidden form it belongs to that form
};

// The search takes the first match, so a second row for the same type would never be reached. Type
// 0x07 reads "QNX, UN*X" because an NTFS partition is named by its kind before the table is asked.
const TypeRow kTypeRows[] = {
    {0x01, "FAT12", nullptr, 0},
    {0x02, "XENIX", nullptr, 0},
    {0x03, "XENIX2", nullptr, 0},
    {0x04, "FAT16", nullptr, 0},
    {0x05, "Extended", nullptr, 434},
    {0x06, "FAT16B", nullptr, 0},
    {0x07, "QNX, UN*X", nullptr, 0},
    {0x08, "AIX, SplitDrive", nullptr, 0},
    {0x09, "AIX or Coherent", nullptr, 0},
    {0x0A, "Boot Manager", nullptr, 433},
    {0x0B, "FAT32", nullptr, 0},
    {0x0C, "FAT32X", nullptr, 0},
    {0x0E, "FAT16X", nullptr, 0},
    {0x0F, "ExtendedX", nullptr, 435},
    {0x10, "OPUS", nullptr, 0},
    {0x11, "FAT12", "Hidden FAT12", 439},
    {0x12, "Utility", nullptr, 0},
    {0x14, "FAT16", "Hidden FAT16", 440},
    {0x16, "FAT16B", "Hidden FAT16B", 441},
    {0x17, "IFS", "Hidden IFS", 446},
    {0x18, "AST Swap", nullptr, 0},
    {0x1B, "FAT32", "Hidden FAT32", 443},
    {0x1C, "FAT32X", "Hidden FAT32X", 444},
    {0x1E, "FAT16X", "Hidden FAT16X", 442},
    {0x24, "NEC DOS", nullptr, 0},
    {0x3C, "ZkRP", nullptr, 0},
    {0x3D, "Netware", "Hidden Netware", 449},
    {0x40, "VENIX 80286", nullptr, 0},
    {0x42, nullptr, nullptr, 457},  // always the message: "Dynamic Disk"
    {0x44, "Hollin", nullptr, 0},
    {0x50, "Disk Manager", nullptr, 0},
    {0x51, "Disk Manager", nullptr, 0},
    {0x52, "CP/M, Sys V", nullptr, 0},
    {0x54, "Disk Manager", nullptr, 0},
    {0x55, "EZ-Drive", nullptr, 0},
    {0x56, "VFeature", nullptr, 0},
    {0x5C, "Priam EDISK", nullptr, 0},
    {0x61, "SpeedStor", nullptr, 0},
    {0x63, "Hurd or UN*X", nullptr, 0},
    {0x64, "NetWare 286", nullptr, 0},
    {0x65, "NetWare", nullptr, 0},
    {0x70, "DiskSecure", nullptr, 0},
    {0x75, "PC/IX", nullptr, 0},
    {0x80, "Old MINIX", nullptr, 0},
    {0x81, "MINIX/Linux", nullptr, 0},
    {0x82, "Linux Swap", nullptr, 454},
    {0x83, "Linux Ext2", nullptr, 451},
    {0x85, "Linux Extended", nullptr, 453},
    {0x86, "NT Stripe/Vol Set", nullptr, 0},
    {0x87, "NT Stripe/Vol Set", nullptr, 0},
    {0x94, "Amoeba BBT", nullptr, 0},
    {0xA0, "SaveToDisk", nullptr, 0},
    {0xA5, "FreeBSD/386", nullptr, 0},
    {0xA7, "NextStep", nullptr, 0},
    {0xB7, "BSDI Swap2", nullptr, 0},
    {0xB8, "BSDI Swap", nullptr, 0},
    {0xC0, "CTOS", nullptr, 0},
    {0xC1, "DR-DOS FAT12", nullptr, 0},
    {0xC4, "DR-DOS FAT16", nullptr, 0},
    {0xC6, "NT Stripe/Vol Set", nullptr, 0},
    {0xC7, "NT Stripe/Vol Set", nullptr, 0},
    {0xDB, "CP/M, Concurrent DOS, CTOS", nullptr, 0},
    {0xE1, "SpeedStor FAT12", nullptr, 0},
    {0xE3, "SpeedStor", nullptr, 0},
    {0xE4, "SpeedStor FAT16", nullptr, 0},
    {0xF1, "SpeedStor", nullptr, 0},
    {0xF2, "DOS 3.3+", nullptr, 0},
    {0xF4, "SpeedStor", nullptr, 0},
    {0xFE, "LANstep", nullptr, 0},
    {0xFF, "Xenix BBT", nullptr, 0},
};

const TypeRow* FindTypeRow(u8 type) {
  for (const TypeRow& row : kTypeRows)
    if (row.type == type) return &row;
  return nullptr;
}

bool IsStripeType(u8 type) { return type == 0x86 || type == 0x87 || type == 0xC6 || type == 0xC7; }

// "name" or, with message texts, the message (cut to the label size).
void Take(char* out, const char* name, u32 message, u32 messageTexts) {
  // Message 0 means there is no translation, so the English name is used even when message texts
  // are wanted.
  const char* text = (messageTexts && message) ? GetString(message) : name;
  std::snprintf(out, kTypeLabelSize, "%s", text ? text : "");
}

void TakeTypeFormat(char* out, u8 type, u32 messageTexts) {
  const char* format = messageTexts ? GetString(MSG_TYPE_HEX) : "Type %02X";
  // The message is outside input: take it as a format only when it has one %02X
  // and nothing else to expand.
  const char* mark = std::strchr(format, '%');
  // Type 0x2A with the built-in format reads "Type 2A". A message whose first percent sign starts
  // something else, or which has another one after the number, even a doubled one, falls back to
  // that format, because snprintf gets a single argument.
  if (!mark || std::strncmp(mark, "%02X", 4) != 0 || std::strchr(mark + 4, '%')) format = "Type %02X";
  std::snprintf(out, kTypeLabelSize, format, static_cast<unsigned>(type));
}

}  // namespace

// An unknown kind answers an empty string and not null, so the result can be printed directly.
const char* GetFileSystemKindName(u8 kind) {
  switch (kind) {
    case 1: return "FAT";
    case 2: return "XENIX";
    case 3: return GetString(MSG_UNALLOCATED);
    case 4: return "NTFS";
    case 5: return GetString(MSG_EXTENDED);
    case 8: return GetString(MSG_BAD);
    case 9: return "Linux Ext2";
    case 10: return GetString(MSG_BOOT_MANAGER);
    case 12: return GetString(MSG_LINUX_SWAP);
    case 13: return "Netware";
    case 14: return "ZkRP";
    case 15: return "FAT32";
    case 16: return GetString(MSG_DYNAMIC_DISK);
    case 17: return GetString(MSG_UNFORMATTED);
    case 18: return "Linux Ext3";
    default: return "";
  }
}

const char* GetPartitionTypeLabel(u8 kind, u8 type, u32 bad, u32 hidden, u32 messageTexts,
                                  u32 byKind) {
  static char buffer[kTypeLabelSize];
  buffer[0] = '\0';
  // Leaves before the hex prefix is built, so a bad partition shows the message alone, whatever
  // its kind or type.
  if (bad) {
    std::snprintf(buffer, sizeof buffer, "%s", GetString(MSG_BAD));
    return buffer;
  }
  char name[kTypeLabelSize] = {};
  bool named = true;
  // These kinds are named with or without byKind, and the type byte matters to two of them: NTFS
  // uses it to tell hidden and stripe sets apart, and HPFS prints it.
  switch (kind) {
    case PK_FREE: Take(name, "Unallocated", 436, messageTexts); break;
    case PK_NTFS:
      if (hidden && (type == 0x14 || type == 0x16 || type == 0x17))
        Take(name, "Hidden NTFS", 450, messageTexts);
      else if (IsStripeType(type))
        Take(name, "NT Stripe/Vol Set", 0, messageTexts);
      else
        Take(name, "NTFS", 0, messageTexts);
      break;
    case PK_HPFS: TakeTypeFormat(name, type, messageTexts); break;
    case PK_EXT2: Take(name, "Linux Ext2", 451, messageTexts); break;
    case PK_UNFORMATTED: Take(name, "Unformatted", 456, messageTexts); break;
    case PK_EXT3: Take(name, "Linux Ext3", 452, messageTexts); break;
    default: named = false; break;
  }
  // With byKind the file-system family is enough; without it the table gives the exact type. A FAT
  // partition of type 0x06 reads "FAT" here but "FAT16B" from the table.
  if (!named && byKind) {
    named = true;
    if (kind == PK_FAT) {
      // Both are needed: the type must be a hidden one and the caller must ask to see that.
      // Without the caller's flag a hidden partition reads like a plain one.
      if (IsHiddenType(type) && hidden)
        Take(name, "Hidden FAT", 438, messageTexts);
      else if (IsStripeType(type))
        Take(name, "NT Stripe/Vol Set", 0, messageTexts);
      else
        Take(name, "FAT", 0, messageTexts);
    } else if (kind == PK_EXTENDED) {
      // The message text goes in as the name with message 0, so this label comes from the messages
      // even when messageTexts is 0.
      Take(name, GetString(MSG_EXTENDED), 0, 0);
    } else if (kind == PK_FAT32) {
      if (IsHiddenType(type) && hidden)
        Take(name, "Hidden FAT32", 443, messageTexts);
      else
        Take(name, "FAT32", 0, messageTexts);
    } else {
      named = false;
    }
  }
  if (!named) {
    const TypeRow* row = FindTypeRow(type);
    if (!row) {
      TakeTypeFormat(name, type, messageTexts);
    } else if (!row->name) {
      // The final 1 forces the message, since the row has no English name to fall back on.
      Take(name, "", row->message, 1);
    } else if (row->hidden) {
      // The row's message describes the hidden form, so the plain form passes 0 and stays English.
      // Type 0x16 gives "FAT16B" without hidden; with it, message 441 or "Hidden FAT16B".
      if (hidden)
        Take(name, row->hidden, row->message, messageTexts);
      else
        Take(name, row->name, 0, messageTexts);
    } else {
      Take(name, row->name, row->message, messageTexts);
    }
  }
  std::string text;
  // The prefix is for the exact-type form, and type 0 gets none. NTFS with type 0x07 becomes "07
  // ", the hex message, two spaces and "NTFS". The string grows freely because the message length
  // is not known here; the copy into buffer then cuts it to 49 characters.
  if (!byKind && type != 0) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%02X ", static_cast<unsigned>(type));
    text = std::string(prefix) + GetString(MSG_HEX) + "  ";
  }
  text += name;
  std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
  buffer[kTypeLabelSize - 1] = '\0';
  return buffer;
}

const char* GetPartitionDisplayName(const PART_INFO* pi) {
  static char buffer[PI_LABEL_SIZE + 16];
  // A letter or a label alone is enough for this form, as in "C:DATA". With neither, a partition
  // starting at sector 63 reads "partition at 63". pi must not be null.
  if (pi->DriveLetter != PI_NO_LETTER || pi->Label[0] != '\0')
    std::snprintf(buffer, sizeof buffer, "%c:%s", pi->DriveLetter, pi->Label);
  else
    std::snprintf(buffer, sizeof buffer, "partition at %u", pi->StartSect);
  return buffer;
}

const char* enGetPartitionTypeName(PART_INFO* pi) { return GetPartitionTypeName(pi, 0); }

// Copies what follows the first colon, or the whole text if there is none, and stops at a '$':
// "C:DATA$1" gives "DATA". No size is passed, so dest must have room for the whole source with its
// terminator.
void GetPartitionTextAfterColon(const char* source, char* dest) {
  const char* colon = std::strchr(source, ':');
  const char* from = colon ? colon + 1 : source;
  size_t n = 0;
  while (from[n] && from[n] != '$') {
    dest[n] = from[n];
    ++n;
  }
  dest[n] = '\0';
}
