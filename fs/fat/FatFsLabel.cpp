// FAT volume labels: the root directory's volume entry and the boot-sector field.
#include <cstring>
#include <new>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/LeBytes.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatChainGuard.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatNameIndex.h"

namespace {

// Finds, shows, writes and deletes the volume label, which a FAT volume holds twice: as an entry
// in the root directory and as an 11-byte field in the boot sector. Root access goes through
// WalkRoot, which reads the root sector by sector, hands the entries to a visitor and writes a
// changed sector back when the visitor's return value asks for it. Reading prefers the root entry
// and falls back to the boot sector; setting changes the root entry first, so a failure there
// leaves the boot sector as it was.
constexpr u32 kEntryBytes = 32;
constexpr u32 kEntriesPerSector = FAT_SECTOR_BYTES / kEntryBytes;

// What a root-walk visitor asks for.
enum WalkAction { WALK_NEXT, WALK_STOP, WALK_WRITE_STOP, WALK_WRITE_NEXT };

// The attribute byte must equal 0x08, or 0x28 with the archive bit. Testing the volume bit alone
// would also match long-name entries, whose attribute is 0x0F.
bool IsLabelEntry(const u8* e) { return e[0] != 0 && e[0] != 0xE5 && (e[11] == 0x08 || e[11] == 0x28); }

// Characters a FAT label cannot hold (as DOS and fsck.fat see them).
bool IsBadLabelChar(u8 c) {
  // The range test comes first because strchr would find a 0 byte at the string's terminator.
  // Bytes from 0x80 up pass, since DOS code pages put letters there.
  return c < 0x20 || c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr;
}

}  // namespace

bool FatIsBadLabelChar(u8 c) { return IsBadLabelChar(c); }

// name11 gets exactly 11 bytes and no terminator: "data" becomes DATA and seven spaces. Longer
// input is cut without an error, so SetVolumeLabel tests the length itself.
void FatNormaliseLabel(const char* label, char* name11) {
  char text[FAT_LABEL_CHARS + 1] = {};
  if (label) {
    for (u32 i = 0; i < FAT_LABEL_CHARS && label[i]; ++i) text[i] = label[i];
  }
  CpStrUpr(CP_KIND_DOS, text);
  u32 n = static_cast<u32>(std::strlen(text));
  std::memset(name11, ' ', FAT_LABEL_CHARS);
  std::memcpy(name11, text, n);
}

// The visitor gets a pointer into the sector buffer, edits the entry in place and returns one of
// the WALK_WRITE actions to have it stored. ZK_OK only means that the walk ended properly; whether
// an entry was found or written is for the visitor to record.
template <typename Fn>
ZKSTATUS FAT_FILESYSTEM::WalkRoot(Fn fn) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v) return ZK_BAD_PARAMETER;
  const u32 h = static_cast<u32>(handle);
  u8 sector[FAT_SECTOR_BYTES];
  // One sector's entries; true when the walk ends here.
  auto visit = [&](u32 s, bool* done) -> ZKSTATUS {
    ZKSTATUS rc = zkLogReadNoOverride(h, s, sector, 1);
    if (rc != ZK_OK) return rc;
    for (u32 i = 0; i < kEntriesPerSector; ++i) {
      u8* e = sector + i * kEntryBytes;
      // Noted before the visitor runs, because the visitor may put a name over the 0 byte.
      bool end = e[0] == 0;
      WalkAction a = fn(e, s, i * kEntryBytes);
      if (a == WALK_WRITE_STOP || a == WALK_WRITE_NEXT) {
        // Cached directory names may no longer match once the sector changes. Dropping them before
        // the write also covers a write that fails.
        fatfs::DropNameIndex(this);
        rc = zkLogWrite(h, s, sector, 1);
        if (rc != ZK_OK) return rc;
      }
      if (a == WALK_STOP || a == WALK_WRITE_STOP || end) {
        *done = true;
        return ZK_OK;
      }
    }
    return ZK_OK;
  };
  bool done = false;
  if (v->fatType != FAT_TYPE_32) {
    const u32 first = v->FirstRootSect();
    const u32 sectors = v->RootDirSectors();
    u32 entries = v->rootEntries;
    for (u32 s = 0; s < sectors && !done && entries > 0; ++s) {
      ZKSTATUS rc = visit(first + s, &done);
      if (rc != ZK_OK) return rc;
      entries = entries > kEntriesPerSector ? entries - kEntriesPerSector : 0;
    }
    return ZK_OK;
  }
  // FAT32: the root chain, at most one visit per cluster of the volume.
  u8 fatSector[FAT_SECTOR_BYTES];
  u32 fatSectorNumber = 0xFFFFFFFF;
  const bool loaded = v->fat && v->fat->IsLoaded();
  const u32 activeFirst = v->firstFatSector + v->activeFat * v->sectorsPerFat;
  u32 c = v->rootCluster;
  fatfs::FAT_CHAIN_GUARD passed;
  for (u32 steps = 0; !done; ++steps) {
    // The range test has to come before the sector arithmetic, and the step limit ends a chain
    // that loops. A free entry, read as 0, also lands here and counts as a broken chain.
    if (c < 2 || c > v->MaxCluster() || steps >= v->clusterCount || !passed.Visit(c)) {
      DbgPrintf("FAT_FILESYSTEM::WalkRoot - root chain broken at cluster %lu\n", c);
      return ZK_INVALID_CLUSTER;
    }
    const u32 s0 = v->ClusterToSector(c);
    for (u32 k = 0; k < v->sectorsPerCluster && !done; ++k) {
      ZKSTATUS rc = visit(s0 + k, &done);
      if (rc != ZK_OK) return rc;
    }
    if (done) break;
    u32 next;
    if (loaded) {
      next = v->GetNextCluster(c);
    } else {
      // Only the FAT sectors the chain passes through are read.
      u32 fs = activeFirst + (c * 4) / FAT_SECTOR_BYTES;
      // One FAT sector holds 128 entries, so neighbouring clusters share a read. Cluster 200 has
      // its entry at byte 800, which is sector 1 of the FAT at offset 288.
      if (fs != fatSectorNumber) {
        ZKSTATUS rc = zkLogRead(h, fs, fatSector, 1);
        if (rc != ZK_OK) return rc;
        fatSectorNumber = fs;
      }
      next = Le32(fatSector + (c * 4) % FAT_SECTOR_BYTES) & 0x0FFFFFFF;
      // The top four bits of a FAT32 entry are reserved and were masked off. High values get them
      // set again, so that the end test below suits both sources.
      if (next >= FAT_BAD_CLUSTER) next |= 0xF0000000;
    }
    if (next >= 0xFFFFFFF8) break;   // end of the chain
    c = next;
  }
  return ZK_OK;
}

ZKSTATUS FAT_FILESYSTEM::FindRootLabel(char* name11, bool* found) {
  *found = false;
  return WalkRoot([&](u8* e, u32, u32) {
    if (e[0] == 0) return WALK_STOP;
    if (!IsLabelEntry(e)) return WALK_NEXT;
    std::memcpy(name11, e, FAT_LABEL_CHARS);
    *found = true;
    return WALK_STOP;
  });
}

ZKSTATUS FAT_FILESYSTEM::GetVolumeLabel(char* buffer, u32 length) {
  if (!buffer || length == 0) return ZK_BAD_PARAMETER;
  if (!volumeInfo) {
    ZKSTATUS rc = InitBoot(nullptr);
    if (rc != ZK_OK) return rc;
  }
  char name[FAT_LABEL_CHARS] = {};
  bool found = false;
  ZKSTATUS rc = FindRootLabel(name, &found);
  if (rc != ZK_OK) {
    // A damaged root directory still leaves the boot-sector label to show.
    DbgPrintf("FAT_FILESYSTEM::GetVolumeLabel - root walk failed (zkRet == %lu), boot-sector label used\n", static_cast<u32>(rc));
    found = false;
  }
  if (!found) {
    u8 b[FAT_SECTOR_BYTES];
    rc = zkLogRead(static_cast<u32>(handle), 0, b, 1);
    if (rc != ZK_OK) return rc;
    std::memcpy(name, b + (volumeInfo->fatType == FAT_TYPE_32 ? 0x47 : 0x2B), FAT_LABEL_CHARS);
  }
  // A full label needs a 12-byte buffer; a smaller one gets a cut but terminated text. Padding
  // spaces are kept.
  u32 n = length - 1 < FAT_LABEL_CHARS ? length - 1 : FAT_LABEL_CHARS;
  std::memcpy(buffer, name, n);
  buffer[n] = '\0';
  return ZK_OK;
}

ZKSTATUS FAT_FILESYSTEM::WriteRootLabelEntry(const char* name11) {
  bool written = false;
  // Replace the existing entry, else take the first free slot.
  ZKSTATUS rc = WalkRoot([&](u8* e, u32, u32) {
    if (!IsLabelEntry(e)) return e[0] == 0 ? WALK_STOP : WALK_NEXT;
    std::memcpy(e, name11, FAT_LABEL_CHARS);
    e[11] = FAT_ATTR_VOLUME;
    written = true;
    return WALK_WRITE_STOP;
  });
  if (rc != ZK_OK || written) return rc;
  // Reached only when the first pass met no label before the end mark. Taking a free slot during
  // that pass could leave a second label in front of the old one.
  rc = WalkRoot([&](u8* e, u32, u32) {
    if (e[0] != 0 && e[0] != 0xE5) return WALK_NEXT;
    std::memset(e, 0, kEntryBytes);
    std::memcpy(e, name11, FAT_LABEL_CHARS);
    e[11] = FAT_ATTR_VOLUME;
    written = true;
    return WALK_WRITE_STOP;
  });
  if (rc != ZK_OK) return rc;
  // A full root is an error even on FAT32: the root chain is not extended here.
  return written ? ZK_OK : ZK_NO_ROOM_LEFT;
}

ZKSTATUS FAT_FILESYSTEM::DeleteRootLabelEntry() {
  return WalkRoot([&](u8* e, u32, u32) {
    if (e[0] == 0) return WALK_STOP;
    if (!IsLabelEntry(e)) return WALK_NEXT;
    e[0] = 0xE5;
    // Goes on after a hit, so that several label entries all disappear. Two in one sector cost two
    // writes of it.
    return WALK_WRITE_NEXT;
  });
}

ZKSTATUS FAT_FILESYSTEM::SetVolumeLabel(const char* label) {
  if (!volumeInfo) {
    ZKSTATUS rc = InitBoot(nullptr);
    if (rc != ZK_OK) return rc;
  }
  if (writeFault) return writeFault;
  char text[FAT_LABEL_CHARS + 1] = {};
  if (label) std::strncpy(text, label, FAT_LABEL_CHARS);
  // Trailing spaces are padding, not part of the label.
  for (size_t n = std::strlen(text); n > 0 && text[n - 1] == ' '; --n) text[n - 1] = '\0';
  for (const char* p = text; *p; ++p)
    if (IsBadLabelChar(static_cast<u8>(*p))) return ZK_BAD_PARAMETER;
  // Measured on the caller's string, because text was already cut to 11 characters.
  if (label && std::strlen(label) > FAT_LABEL_CHARS) return ZK_BAD_PARAMETER;

  const u32 h = static_cast<u32>(handle);
  const bool is32 = volumeInfo->fatType == FAT_TYPE_32;
  u8 b[FAT_SECTOR_BYTES];
  // Read before the root is touched, so that an unreadable boot sector fails the call with the
  // label unchanged.
  ZKSTATUS rc = zkLogReadNoOverride(h, 0, b, 1);
  if (rc != ZK_OK) return rc;
  u8* field = b + (is32 ? 0x47 : 0x2B);

  char name[FAT_LABEL_CHARS + 1] = {};
  FatNormaliseLabel(text, name);
  if (text[0] != '\0') {
    rc = WriteRootLabelEntry(name);
    if (rc != ZK_OK) return rc;
    std::memcpy(field, name, FAT_LABEL_CHARS);
    char trimmed[FAT_LABEL_CHARS + 1] = {};
    std::memcpy(trimmed, name, FAT_LABEL_CHARS);
    for (size_t n = FAT_LABEL_CHARS; n > 0 && trimmed[n - 1] == ' '; --n) trimmed[n - 1] = '\0';
    if (pi) CpConvertString(g_CallerStringKind, pi->Label, CP_KIND_DOS, trimmed, sizeof pi->Label);
  } else {
    rc = DeleteRootLabelEntry();
    if (rc != ZK_OK && rc != ZK_FILE_NOT_FOUND) return rc;
    // GetVolumeLabel falls back to this field, so after a removal it returns this text, padding
    // included.
    std::memcpy(field, "NO NAME    ", FAT_LABEL_CHARS);
    if (pi) std::memset(pi->Label, 0, sizeof pi->Label);
  }
  rc = zkLogWrite(h, 0, b, 1);
  if (rc == ZK_OK && is32 && volumeInfo->BackupBootSector())
    rc = zkLogWrite(h, volumeInfo->BackupBootSector(), b, 1);
  if (rc == ZK_OK) rc = FlushDisk();
  return rc;
}
